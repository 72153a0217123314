// The Kestrimon mark, drawn from one description at any pixel size: a bold
// downward chevron with three sound-wave arcs to its right, or with a cross
// when the output is muted. The status item uses it as a template (shape in
// alpha, coloured by whoever shows it); the application icon puts it in
// white on a rounded square. Plain C++ so that the icon generator and the
// tests use the very same drawing as the tray.
#pragma once

#include <string>

#include "menubar/toolkit.hpp"

namespace kestrimon::menubar {

enum class Mark { normal, muted };

// The mark filling a square slot of `pixels` (a tray asks for 16 to 48, and
// twice that on HiDPI screens), black with the shape in alpha. Strokes keep
// a minimum width in pixels, so that small sizes stay legible.
Image draw_mark(Mark mark, unsigned pixels);

// The application icon, `pixels` square, full colour: the mark in white on
// a plain rounded square with transparent corners.
Image draw_app_icon(unsigned pixels);

// The application icon as SVG, drawn from the same description.
std::string app_icon_svg();

// The status icon as a symbolic SVG for the icon theme, which panels that
// host StatusNotifier items recolour to their own text colour: the mark as
// filled outlines (what the recolouring touches), and with `error` a badge
// in the theme's error colour (class "error").
std::string symbolic_svg(Mark mark, bool error);
// Its name in the theme, for the three states.
std::string symbolic_name(Mark mark, bool error);

// The sizes the hicolor theme gets as PNG files.
inline constexpr unsigned kAppIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

}  // namespace kestrimon::menubar
