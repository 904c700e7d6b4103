// Opening URLs and revealing files with the system's default handler, through GIO. GTK's own
// "show URI" call is not used: without a desktop portal it reports success and opens nothing.
#include <gio/gio.h>

#include "glib_ptr.hpp"
#include "platform.hpp"

namespace ardil::platform {
namespace {

Expected<void> launch_default(const std::string& uri) {
  GError* raw = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  GErrorPtr err = take(raw);
  if (!ok) return fail(err ? err->message : "cannot open " + uri);
  return {};
}

// Asks the file manager to show the item selected; falls back to opening its folder.
bool show_in_file_manager(const std::string& uri) {
  GError* raw = nullptr;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  take(raw);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariantPtr result(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
  take(raw);
  return result != nullptr;
}

class GioOpener final : public Opener {
 public:
  Expected<void> open_url(const std::string& url) override { return launch_default(url); }

  Expected<void> reveal_item(const std::string& path) override {
    auto file = adopt(g_file_new_for_path(path.c_str()));
    if (!g_file_query_exists(file.get(), nullptr)) return fail("path does not exist: " + path);
    GCharPtr uri(g_file_get_uri(file.get()));
    if (show_in_file_manager(uri.get())) return {};
    auto parent = adopt(g_file_get_parent(file.get()));
    GCharPtr folder(g_file_get_uri(parent ? parent.get() : file.get()));
    return launch_default(folder.get());
  }
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<GioOpener>(); }

}  // namespace ardil::platform
