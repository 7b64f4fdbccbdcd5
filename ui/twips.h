#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace beluta
{

/// Window layouts are written in twips; at 96 dpi 15 twips make one device-independent pixel.
constexpr int TwipsToPixels(int twips)
{
    return twips / 15;
}

constexpr QPoint TwipsPoint(int left, int top)
{
    return { TwipsToPixels(left), TwipsToPixels(top) };
}

constexpr QSize TwipsSize(int width, int height)
{
    return { TwipsToPixels(width), TwipsToPixels(height) };
}

constexpr QRect TwipsRect(int left, int top, int width, int height)
{
    return { TwipsPoint(left, top), TwipsSize(width, height) };
}

} // namespace beluta
