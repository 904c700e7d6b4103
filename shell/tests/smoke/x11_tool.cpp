// ardil-x11: what the smoke test does to the real window as a window manager or a file manager would.
//   ardil-x11 close TITLE          ask the window to close (WM_DELETE_WINDOW client message)
//   ardil-x11 icon TITLE           print the sizes of the window's icons (_NET_WM_ICON), e.g. "32x32 64x64"
//   ardil-x11 class TITLE          print the window's WM_CLASS as "INSTANCE CLASS", which docks and
//                                  launchers match against a desktop entry's StartupWMClass
//   ardil-x11 drop TITLE FILE...   drag the files from a fake source window and drop them on the window's
//                                  centre (XDND); exit 0 when the window accepted and finished the drop
// Exit 1 when no window has that exact title or the window did not take part.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Finds a window by exact title and runs one command on it: a close request, a dump of its icon
// sizes or class, or a complete XDND drop played from the source's side. Messages to the window go
// through send_client_message, and the drop alternates these with wait_for, which also hands over
// the file list when the target asks for it. The command's return value becomes the exit code.
bool has_title(Display* d, Window w, const char* title) {
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return false;
  const bool same = std::string(reinterpret_cast<char*>(prop.value), prop.nitems) == title;
  XFree(prop.value);
  return same;
}

Window find(Display* d, Window w, const char* title) {
  // A window is tested before its children, so a titled outer window wins over a descendant with
  // the same name. A result of 0 means no match.
  if (has_title(d, w, title)) return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

void send_client_message(Display* d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

int close_window(Display* d, Window w) {
  send_client_message(d, w, atom(d, "WM_PROTOCOLS"), static_cast<long>(atom(d, "WM_DELETE_WINDOW")), CurrentTime,
                      0, 0, 0);
  return 0;
}

int print_class(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) {
    std::printf("none\n");
    return 1;
  }
  // Either string may be null and is then printed as empty. Xlib allocated both, so each is freed
  // separately.
  std::printf("%s %s\n", hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return 0;
}

int print_icons(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, not bytes. A property that is missing or not of type
  // CARDINAL leaves no items and is reported as none.
  if (XGetWindowProperty(d, w, atom(d, "_NET_WM_ICON"), 0, 1 << 22, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) != Success || !data || n == 0) {
    std::printf("none\n");
    return 1;
  }
  const auto* v = reinterpret_cast<unsigned long*>(data);  // format 32 properties come as longs
  std::string out;
  // Each icon is a width, a height and then width * height pixels. A 32x32 icon takes 2 + 1024 =
  // 1026 items, so the next header is at index 1026. The loop condition ensures that both header
  // items exist before they are read.
  for (unsigned long i = 0; i + 2 <= n;) {
    const unsigned long width = v[i], height = v[i + 1];
    out += (out.empty() ? "" : " ") + std::to_string(width) + "x" + std::to_string(height);
    i += 2 + width * height;
  }
  XFree(data);
  std::printf("%s\n", out.c_str());
  return 0;
}

// Waits for an event that `pick` accepts, serving selection requests meanwhile.
template <class Pick>
bool wait_for(Display* d, const std::string& payload, Atom uri_list, Pick pick, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      // The target may ask for the data at any moment of the exchange, so requests are answered
      // here and never reach pick. If they were left in the queue, a target that needs the list
      // before finishing would hold up the drop until the timeout.
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply;
        std::memset(&reply, 0, sizeof reply);
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None tells the requestor that the conversion was refused; it stays that way for any
        // target other than the URI list.
        reply.xselection.property = None;
        if (r.target == uri_list) {
          // The data has to be on the requestor's window before the notify goes out, since the
          // notify is what tells it to read the property.
          XChangeProperty(d, r.requestor, r.property, uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (pick(e)) {
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}

// Here argc and argv cover only the file paths. The source window is never mapped; it exists to
// own the selection and to be the address for the target's replies.
int drop_files(Display* d, Window target, int argc, char** argv) {
  const Window root = DefaultRootWindow(d);
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom aware = atom(d, "XdndAware"), selection = atom(d, "XdndSelection"), enter = atom(d, "XdndEnter"),
             position = atom(d, "XdndPosition"), status = atom(d, "XdndStatus"), drop = atom(d, "XdndDrop"),
             finished = atom(d, "XdndFinished"), leave = atom(d, "XdndLeave"), copy = atom(d, "XdndActionCopy"),
             uri_list = atom(d, "text/uri-list");

  std::string payload;
  for (int i = 0; i < argc; ++i) {
    payload += "file://";
    for (const char* c = argv[i]; *c; ++c) {
      // The unsigned cast keeps bytes above 127 valid for isalnum and makes them print as two hex
      // digits, so é in UTF-8 becomes %C3%A9.
      const unsigned char b = static_cast<unsigned char>(*c);
      if (std::isalnum(b) || std::strchr("/-._~", b)) {
        payload += *c;
      } else {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02X", b);
        payload += esc;
      }
    }
    payload += "\r\n";
  }

  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  if (XGetWindowProperty(d, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success && data && n) {
    // Xlib returns 32-bit items as longs, so the value is read through that type. A stored version
    // of 0 is handled like a missing property.
    version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  if (!version) {
    std::fprintf(stderr, "ardil-x11: the window does not take drops (no XdndAware)\n");
    return 1;
  }
  // The two sides use the lower of their versions, and this source speaks at most 5.
  if (version > 5) version = 5;

  // Ownership is taken before the first message, so that a target asking for the data early finds
  // this window as the owner.
  XSetSelectionOwner(d, selection, source, CurrentTime);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, target, &attrs);
  int x = 0, y = 0;
  Window child;
  // XdndPosition carries root coordinates, so the window's centre is translated first and then
  // packed with x in the high half: 500,300 becomes 0x01F4012C.
  XTranslateCoordinates(d, target, root, attrs.width / 2, attrs.height / 2, &x, &y, &child);

  // The version goes in the top byte, so 5 is sent as 0x05000000. The low bit stays clear because
  // the single offered type fits in the message itself.
  send_client_message(d, target, enter, static_cast<long>(source), version << 24, static_cast<long>(uri_list), 0, 0);
  send_client_message(d, target, position, static_cast<long>(source), 0, (x << 16) | y, CurrentTime,
                      static_cast<long>(copy));
  bool accepted = false;
  if (!wait_for(d, payload, uri_list, [&](const XEvent& e) {
        if (e.type != ClientMessage || e.xclient.message_type != status) return false;
        // Bit 0 of the second item is the target's yes or no. It is stored by reference because
        // the wait ends on either answer.
        accepted = e.xclient.data.l[1] & 1;
        return true;
      })) {
    std::fprintf(stderr, "ardil-x11: no XdndStatus from the window\n");
    return 1;
  }
  if (!accepted) {
    // A refusing target still believes a drag is over it; the leave message ends that state.
    send_client_message(d, target, leave, static_cast<long>(source), 0, 0, 0, 0);
    std::fprintf(stderr, "ardil-x11: the window refused the drop\n");
    return 1;
  }
  // The drop is sent only after a status that accepted it. The wait that follows also serves the
  // target's request for the file list.
  send_client_message(d, target, drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
  if (!wait_for(d, payload, uri_list, [&](const XEvent& e) {
        return e.type == ClientMessage && e.xclient.message_type == finished;
      })) {
    std::fprintf(stderr, "ardil-x11: no XdndFinished from the window\n");
    return 1;
  }
  XDestroyWindow(d, source);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ardil-x11 close|icon|class|drop TITLE [FILE...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "ardil-x11: no display\n");
    return 2;
  }
  const std::string cmd = argv[1];
  // The title is looked up before the command is examined, so an unknown command gives 2 only when
  // the window exists, and 1 otherwise.
  const Window w = find(d, DefaultRootWindow(d), argv[2]);
  int status = 1;
  if (!w) {
    std::fprintf(stderr, "ardil-x11: no window titled \"%s\"\n", argv[2]);
  } else if (cmd == "close") {
    status = close_window(d, w);
  } else if (cmd == "icon") {
    status = print_icons(d, w);
  } else if (cmd == "class") {
    status = print_class(d, w);
  } else if (cmd == "drop") {
    // Skips the program name, the command and the title, leaving only the files.
    status = drop_files(d, w, argc - 3, argv + 3);
  } else {
    std::fprintf(stderr, "ardil-x11: unknown command %s\n", cmd.c_str());
    status = 2;
  }
  XCloseDisplay(d);
  return status;
}
