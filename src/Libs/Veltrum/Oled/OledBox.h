// OledBox: a rectangle in a page's content coordinates, shared by the views and navigation.
#pragma once

struct OledBox {
  int x;
  int y;
  int width;
  int height;
};
