// Runs widget tests as native clients of a private headless Weston, started before Qt.

#include "wayland/weston_session.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace beluta::wayland
{
WestonServer* TheWeston = nullptr;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // CTest reads the test names from this listing: no compositor for it.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    beluta::wayland::WestonServer weston;
    if (!weston.running()) {
        fprintf(stderr, "weston did not start:\n%s\n", qPrintable(weston.log()));
        return 1;
    }
    beluta::wayland::TheWeston = &weston;
    qunsetenv("DISPLAY");
    for (const QString& entry : weston.clientEnvironment()) {
        const auto eq = entry.indexOf(QLatin1Char('='));
        qputenv(qPrintable(entry.left(eq)), entry.mid(eq + 1).toLocal8Bit());
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
