#pragma once
// Draws a window's control tree with Cairo and Pango, as the skin describes
// it (backgrounds, 9-slice images, borders, texts with their fonts, colours
// and alignment, check box and option states, entries with placeholders,
// combo boxes, progress bars, round corners), in the controls' normal state.
// Used by the headless backend for inspection and by oru-skin for vendors'
// previews. Web controls show their background only.
//
// Threads: UI thread (it reads the window).

#include <string>

#include "ui/toolkit/skin.h"

namespace oru::ui {

class Window;

// The window's client area as pixels, at the window's client size; empty
// for an empty window or one larger than 8192 pixels on a side.
ImageData RenderWindow(const Window& window);
// The same encoded as PNG; empty when encoding fails.
std::string RenderWindowPng(const Window& window);

}  // namespace oru::ui
