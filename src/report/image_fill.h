// Filled rectangles on report images.
#pragma once

#include <gd.h>

// Fills the rectangle between the corners (in either order, clipped to the image and its
// clip rectangle) with the colour, leaving the image as gdImageFilledRectangle would. An
// opaque colour on a true-colour image that replaces or blends takes each pixel as it
// is, so those rows are filled whole rather than pixel by pixel (a chart's bars are most
// of its pixels); anything else goes to libgd.
void FillImageRectangle(gdImagePtr image, int x1, int y1, int x2, int y2, int colour);
