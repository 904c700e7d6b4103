// ardil-x11-close TITLE: asks the top-level window with that exact title to close, the way a window
// manager's close button does (a WM_DELETE_WINDOW client message). Exit 1 when no such window exists.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Searches the window tree from the default root for a window whose name equals the argument byte
// for byte, then sends it a close request through the WM_PROTOCOLS message. The request only asks:
// the program exits 0 once it is sent, without waiting for the window to go.
bool has_title(Display* d, Window w, const char* title) {
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return false;
  const bool same = std::string(reinterpret_cast<char*>(prop.value), prop.nitems) == title;
  XFree(prop.value);
  return same;
}

Window find(Display* d, Window w, const char* title) {
  if (has_title(d, w, title)) return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  // The search is depth first and stops at the first match, so with duplicate titles only one
  // window is asked.
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ardil-x11-close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "ardil-x11-close: no display\n");
    return 2;
  }
  const Window w = find(d, DefaultRootWindow(d), argv[1]);
  if (!w) {
    std::fprintf(stderr, "ardil-x11-close: no window titled \"%s\"\n", argv[1]);
    XCloseDisplay(d);
    return 1;
  }
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  // Format 32 makes the payload an array of longs, which is why the atom and the time go into
  // data.l.
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
