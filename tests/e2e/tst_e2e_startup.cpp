#include "e2e/x_session.h"

#include <gtest/gtest.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString MainCaption = QStringLiteral("ぽるてー  ver.0.5");

TEST(EndToEndStartup, DumpOutputPrintsTheFirstProgramChangeAndTheWindowAppears)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());

    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") });
    auto window = x.findWindow(MainCaption);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    EXPECT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });

    const auto size = x.geometry(*window);
    EXPECT_EQ(size.width, 402);
    EXPECT_EQ(size.height, 297);

    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0);
}

} // namespace
