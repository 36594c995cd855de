// Prints the pointer's current cursor on the X display as one line:
// "<width>x<height> hot <x>,<y> <fnv-1a of the pixels>", so the window test
// can tell a resize cursor from the page's own and the edges apart.
//   quorvel_cursor_probe      (DISPLAY names the server)
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    std::fprintf(stderr, "no XFIXES extension\n");
    return 1;
  }
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image) {
    std::fprintf(stderr, "no cursor image\n");
    return 1;
  }
  std::uint64_t hash = 14695981039346656037ull;
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  for (std::size_t i = 0; i < count; ++i) {
    // Each pixel is 32 bits of ARGB, kept in an unsigned long.
    const auto pixel = static_cast<std::uint32_t>(image->pixels[i]);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (pixel >> shift) & 0xffu;
      hash *= 1099511628211ull;
    }
  }
  std::printf("%ux%u hot %u,%u %016llx\n", image->width, image->height, image->xhot, image->yhot,
              static_cast<unsigned long long>(hash));
  XFree(image);
  XCloseDisplay(display);
  return 0;
}
