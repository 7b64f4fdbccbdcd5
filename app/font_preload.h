#pragma once

#include <thread>

namespace beluta
{

/// Reads fontconfig's configuration and font caches on a thread of its own while Qt starts, so
/// that the window's first text finds them read; waits for the thread on destruction.
class FontPreload
{
public:
    FontPreload();
    ~FontPreload();
    FontPreload(const FontPreload&) = delete;
    FontPreload& operator=(const FontPreload&) = delete;

private:
    std::thread thread_;
};

} // namespace beluta
