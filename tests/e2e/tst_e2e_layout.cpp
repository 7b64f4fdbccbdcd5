/*
 * Runs the program in its own Xvfb session with the dump output and checks what an X client can
 * observe of its windows: sizes, hints, icon, class, screen pixels and focus order. A fixture
 * starts the server, a client and the program, and lets a test begin once the main window exists
 * and the first dump line has arrived. Tests drive input and read pixels through that client,
 * while a small wrapper with its own Xlib connection reads window properties. Sizes and pixel
 * positions are exact, so a change of layout has to be matched here.
 */
#include "e2e/x_session.h"

#include <QFile>
#include <algorithm>
#include <gtest/gtest.h>

// Last: Xlib's macros (None, Success, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

// The channel window and the track event window both carry this caption, so the tests tell them
// apart by size.
const QString SecondaryCaption = QStringLiteral("Form1");

// Motif window-manager hints, which X11 window managers read for the frame's buttons.
constexpr unsigned long MwmFuncMinimize = 1ul << 3;
// Function and decoration bits are numbered separately: bit 5 is close among the functions but
// minimise among the decorations. Test each mask only against its own word of the property.
constexpr unsigned long MwmFuncMaximize = 1ul << 4;
constexpr unsigned long MwmFuncClose = 1ul << 5;
constexpr unsigned long MwmDecorMinimize = 1ul << 5;
constexpr unsigned long MwmDecorMaximize = 1ul << 6;

// A second connection for the property reads that XClient does not offer.
class Properties
{
public:
    explicit Properties(const QString& display)
        : display_(XOpenDisplay(display.toLocal8Bit().constData()))
    {
    }
    ~Properties()
    {
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    // The object owns its connection; a copy would close the same Display a second time.
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;

    // Returns the property's items, or an empty vector if it is absent or not in 32-bit format, so
    // callers check the size before indexing. The limit of 1 << 16 counts 32-bit units, ample for
    // a 32 by 32 icon of 1026 values.
    std::vector<unsigned long> cardinals(unsigned long window, const char* name)
    {
        const Atom atom = XInternAtom(display_, name, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display_, window, atom, 0, 1 << 16, False, AnyPropertyType, &type,
                &format, &count, &after, &data)
                == Success
            && data && format == 32) {
            // Xlib hands over format 32 data as an array of long, even where long has 64 bits;
            // reading it as 32-bit integers would yield halves of items there.
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        // Xlib may have allocated data even when the format check above fails, so the release
        // stands outside that branch.
        if (data) {
            XFree(data);
        }
        return values;
    }

    /// WM_CLASS: the instance name, then the class name.
    QStringList wmClass(unsigned long window)
    {
        XClassHint hint {};
        QStringList names;
        if (XGetClassHint(display_, window, &hint)) {
            names << QString::fromLocal8Bit(hint.res_name)
                  << QString::fromLocal8Bit(hint.res_class);
            // Both strings belong to the caller after a successful call; the list already holds
            // converted copies.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        return names;
    }

    // A result of 0 means either no flags set or no WM_NORMAL_HINTS at all.
    long normalHintFlags(unsigned long window)
    {
        XSizeHints hints {};
        long supplied = 0;
        return XGetWMNormalHints(display_, window, &hints, &supplied) ? hints.flags : 0;
    }

    /// Sizes of the viewable top-level windows titled caption, as "WxH", sorted.
    QStringList sizesOfWindowsTitled(const QString& caption)
    {
        // XQueryTree lists children in stacking order, which can change as windows are raised;
        // sorting makes the result comparable with a fixed list. Duplicates stay in, so a second
        // window of the same size shows up as an extra entry.
        QStringList sizes;
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) {
            return sizes;
        }
        const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes {};
            if (!XGetWindowAttributes(display_, children[i], &attributes)
                || attributes.map_state != IsViewable) {
                continue;
            }
            Atom type = 0;
            int format = 0;
            unsigned long length = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, children[i], netName, 0, 1024, False, utf8, &type,
                    &format, &length, &after, &data)
                    == Success
                && data) {
                if (QString::fromUtf8(reinterpret_cast<const char*>(data), int(length))
                    == caption) {
                    sizes << QStringLiteral("%1x%2").arg(attributes.width).arg(attributes.height);
                }
                XFree(data);
            }
        }
        if (children) {
            XFree(children);
        }
        sizes.sort();
        return sizes;
    }

private:
    Display* display_;
};

// Members are built in declaration order and destroyed in reverse: the server must exist before
// the client and the program connect to its display, and must outlive both.
class EndToEndLayout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().isEmpty());
        ASSERT_TRUE(x.connected());
        auto found = x.findWindow(MainCaption);
        ASSERT_TRUE(found) << "windows: " << x.windowTitles().join(", ").toStdString();
        window = *found;
        // This line is the program's whole output before any key is played, which lets a test
        // compare the full output later to show that no note was sent.
        ASSERT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });
        Pause(200ms); // the first paint
    }
    void TearDown() override
    {
        // The program is asked to end, and waited for, while its X server is still running.
        app.process().terminate();
        app.waitForExit(5000ms);
    }
    XvfbServer server;
    XClient x { server.display() };
    AppProcess app { server.display(), { QStringLiteral("--output"), QStringLiteral("dump") } };
    unsigned long window = 0;
};

TEST_F(EndToEndLayout, ClientAreaIsFixedWithACloseButtonAndNoMinimiseOrMaximise)
{
    const auto geometry = x.geometry(window);
    EXPECT_EQ(geometry.width, 402);
    EXPECT_EQ(geometry.height, 297);

    const auto limits = x.sizeLimits(window);
    ASSERT_TRUE(limits) << "WM_NORMAL_HINTS has no minimum and maximum size";
    EXPECT_EQ(limits->first.width, 402);
    EXPECT_EQ(limits->first.height, 297);
    EXPECT_EQ(limits->second.width, 402);
    EXPECT_EQ(limits->second.height, 297);

    Properties p(server.display());
    EXPECT_FALSE(p.normalHintFlags(window) & (USPosition | PPosition))
        << "the window manager places the window";

    const auto motif = p.cardinals(window, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    // Word 0 holds the flags, word 1 the functions and word 2 the decorations, hence the minimum
    // of three items above.
    const unsigned long functions = motif[1], decorations = motif[2];
    EXPECT_TRUE(functions & MwmFuncClose);
    EXPECT_FALSE(functions & (MwmFuncMinimize | MwmFuncMaximize));
    EXPECT_FALSE(decorations & (MwmDecorMinimize | MwmDecorMaximize));

    const auto icon = p.cardinals(window, "_NET_WM_ICON");
    // Width and height come first, then 32 * 32 pixels, one item each.
    ASSERT_GE(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);
    // ARGB, rows from the top: the tile's rounded corners are transparent, the rest opaque.
    int wrong = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Adds the distances to the nearest vertical and horizontal edge. Pixel (31, 2) gives
            // 0 + 2 = 2 and is transparent, (3, 0) gives 3 and is opaque; that makes six clear
            // pixels in each corner.
            const bool corner = std::min(x, 31 - x) + std::min(y, 31 - y) < 3;
            const unsigned long alpha = (icon[2 + 32 * y + x] >> 24) & 0xFF;
            wrong += alpha != (corner ? 0u : 255u);
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels whose transparency is not the tile's";
}

TEST_F(EndToEndLayout, WindowClassIsTheStartupWMClassOfTheDesktopEntry)
{
    QFile entry(QStringLiteral(DESKTOP_ENTRY));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << DESKTOP_ENTRY;
    QString startupClass;
    for (const QString& line : QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("StartupWMClass="))) {
            // Takes everything after the first equals sign; if the key occurs more than once, the
            // last one counts.
            startupClass = line.mid(line.indexOf(QLatin1Char('=')) + 1);
        }
    }
    ASSERT_FALSE(startupClass.isEmpty()) << "no StartupWMClass in " << DESKTOP_ENTRY;
    Properties p(server.display());
    EXPECT_TRUE(p.wmClass(window).contains(startupClass))
        << p.wmClass(window).join(QLatin1Char(',')).toStdString();
}

TEST_F(EndToEndLayout, ScreenShowsTheKeysAtRestAndTheRedBanner)
{
    const auto g = x.geometry(window);
    // Pixels are read from the root window, so the client area's origin is added to each position.
    const auto at = [&](int px, int py) { return x.rootPixel(g.x + px, g.y + py); };
    // Lowest C, where no black key covers it, and the lowest C# where it overlaps that C.
    EXPECT_EQ(at(35, 270), 0xFFFFFFu);
    EXPECT_EQ(at(43, 230), 0x000000u);
    EXPECT_EQ(at(36, 230), 0xFFFFFFu) << "the C beside its black key";
    // The empty banner, and the octave label of the same colours.
    EXPECT_EQ(at(100, 100), 0x800000u);
    EXPECT_EQ(at(320, 140), 0x800000u);
    // The two columns right of the background picture show the window's black.
    EXPECT_EQ(at(401, 160), 0x000000u);
}

TEST_F(EndToEndLayout, TabAndSpaceOpenTheChannelWindowThenTheTrackWindowOnceEach)
{
    x.focus(window);
    Pause(100ms);
    const unsigned tab = x.keycode("Tab"), space = x.keycode("space");
    // The focus starts on the lowest key; 36 steps pass the 36 keys and reach Command3.
    for (int i = 0; i < 36; ++i) {
        x.keyTap(tab);
    }
    Pause(100ms);
    x.keyTap(space);
    ASSERT_TRUE(x.findWindow(SecondaryCaption)) << x.windowTitles().join(", ").toStdString();
    Properties p(server.display());
    EXPECT_EQ(p.sizesOfWindowsTitled(SecondaryCaption), QStringList { "312x263" })
        << "the channel window";

    x.focus(window);
    Pause(100ms);
    x.keyTap(tab);
    Pause(100ms);
    x.keyTap(space);
    Pause(300ms);
    // In sorted order, as the helper returns them: "312x263" comes before "375x307".
    const QStringList both = { "312x263", "375x307" };
    EXPECT_EQ(p.sizesOfWindowsTitled(SecondaryCaption), both) << "and the track event window";

    // Space again on Command4 while its window is open makes no second window.
    x.focus(window);
    Pause(100ms);
    x.keyTap(space);
    Pause(300ms);
    // A second track window would add another "375x307" and make the list three entries long.
    EXPECT_EQ(p.sizesOfWindowsTitled(SecondaryCaption), both);

    // Neither Tab nor space is a note key.
    EXPECT_EQ(app.outputLines(), QStringList { QStringLiteral("C0 01 00 00") });
}

} // namespace
