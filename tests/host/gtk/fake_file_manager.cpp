// A stand-in for the desktop's file manager on the session bus: it owns
// org.freedesktop.FileManager1 and writes each ShowItems call to a file, one
// line per item ("<uri>\t<startup id>"). It prints "ready" once the name is
// its own and runs until it is ended.
//   fake_file_manager <record file> answer|fail

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Answers ShowItems calls over the session bus and keeps a record of them. main sets the two
// globals from its arguments, connects, registers the object this XML describes and only then asks
// for the bus name. From there GLib's main loop hands calls to on_call, which appends the items to
// the record and then answers with success or an error, as g_fail says.
constexpr const char* kInterface = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)XML";

std::string g_record;
bool g_fail = false;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  // The iterator is newly allocated and is freed below; startup points into parameters, so it is
  // valid only while they live.
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  // Appending keeps the lines of earlier calls, and closing before the reply means a caller that
  // has its answer finds the lines in the file.
  if (FILE* f = std::fopen(g_record.c_str(), "a")) {
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(f, "%s\t%s\n", uri, startup);
    std::fclose(f);
  }
  g_variant_iter_free(uris);
  if (g_fail) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show the items");
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_file_manager <record file> answer|fail\n");
    return 2;
  }
  g_record = argv[1];
  g_fail = std::strcmp(argv[2], "fail") == 0;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "fake_file_manager: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                    nullptr, &error);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  // The answer stays 0 when the call itself failed and is 3 when another process holds the name,
  // since DO_NOT_QUEUE rules out waiting; both end here.
  if (answer != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "fake_file_manager: the name is not ours\n");
    return 1;
  }
  std::printf("ready\n");
  // The loop below keeps the process running, so without the flush the line could sit in the
  // buffer of a piped stdout.
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
