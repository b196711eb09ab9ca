/* nbr-cancel-agent: a polkit authentication agent that dismisses every request, as a user who
 * closes the password dialog would. It runs its arguments as a child (a program that runs
 * pkexec, or pkexec itself), registered as the agent of that child's process, which is the
 * subject pkexec asks about, and exits with the child's status.
 *
 *   nbr-cancel-agent PROGRAM [ARG...]
 */
#include <gio/gio.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static const char agent_xml[] =
    "<node><interface name='org.freedesktop.PolicyKit1.AuthenticationAgent'>"
    "<method name='BeginAuthentication'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='a{ss}' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a(sa{sv})' direction='in'/></method>"
    "<method name='CancelAuthentication'><arg type='s' direction='in'/></method></interface></node>";

static GMainLoop* loop;
static int child_status = 255;

static void on_call(GDBusConnection* conn, const char* sender, const char* path, const char* iface, const char* method,
                    GVariant* args, GDBusMethodInvocation* inv, gpointer data) {
  (void)conn, (void)sender, (void)path, (void)iface, (void)args, (void)data;
  if (g_strcmp0(method, "BeginAuthentication") == 0) {
    fprintf(stderr, "nbr-cancel-agent: dismissing an authentication request\n");
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.PolicyKit1.Error.Cancelled", "dismissed");
  } else {
    g_dbus_method_invocation_return_value(inv, NULL);
  }
}

static void on_child_exit(GPid pid, gint status, gpointer data) {
  (void)pid, (void)data;
  child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  g_main_loop_quit(loop);
}

int main(int argc, char** argv) {
  GError* err = NULL;
  int go[2];
  if (argc < 2) {
    fprintf(stderr, "usage: nbr-cancel-agent PROGRAM [ARG...]\n");
    return 2;
  }
  /* The child waits until the agent is registered for it before it runs anything. */
  if (pipe(go) != 0) return 2;
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(2);
    close(go[0]);
    execvp(argv[1], argv + 1);
    perror("nbr-cancel-agent: exec");
    _exit(127);
  }
  close(go[0]);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &err);
  if (!bus) {
    fprintf(stderr, "nbr-cancel-agent: system bus: %s\n", err->message);
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(agent_xml, NULL);
  GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  if (!g_dbus_connection_register_object(bus, "/nbr/CancelAgent", node->interfaces[0], &vtable, NULL, NULL, &err)) {
    fprintf(stderr, "nbr-cancel-agent: register object: %s\n", err->message);
    return 2;
  }
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32((guint32)pid));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(0));
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                  "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
                                  g_variant_new("((sa{sv})ss)", "unix-process", &subject, "C", "/nbr/CancelAgent"),
                                  NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &err);
  if (!reply) {
    fprintf(stderr, "nbr-cancel-agent: register agent: %s\n", err->message);
    return 2;
  }
  g_variant_unref(reply);
  if (write(go[1], "g", 1) != 1) return 2;
  close(go[1]);
  loop = g_main_loop_new(NULL, FALSE);
  g_child_watch_add(pid, on_child_exit, NULL);
  g_main_loop_run(loop);
  return child_status;
}
