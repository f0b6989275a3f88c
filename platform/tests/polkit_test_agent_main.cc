// A polkit authentication agent for tests. It starts COMMAND (the checker), registers itself for
// the checker's process, tells the checker to go and answers its prompt as MODE says:
//   answer   responds to every prompt with the password read from the first line of stdin
//   dismiss  closes the prompt without asking, as a user pressing Cancel
//   cancel   asks the checker to cancel its own check once the prompt is open
//   vanish   stops polkitd (SIGTERM) once the prompt is open, as if the authority crashed
//   none     registers no agent at all
// It prints the checker's last line followed by " prompts=N" (how often polkit asked it).
// Usage: polkit-test-agent MODE COMMAND...
#define POLKIT_AGENT_I_KNOW_API_IS_SUBJECT_TO_CHANGE
#include <polkitagent/polkitagent.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Agent {
  std::string mode;
  std::string password;
  GOutputStream* checkerInput = nullptr;
  GDataInputStream* checkerOutput = nullptr;
  GMainLoop* loop = nullptr;
  std::string lastLine;
  int prompts = 0;
} agent;

void tellChecker(const char* line) {
  g_output_stream_write_all(agent.checkerInput, line, std::strlen(line), nullptr, nullptr, nullptr);
  g_output_stream_flush(agent.checkerInput, nullptr, nullptr);
}

struct Request {
  GTask* task;
  PolkitAgentSession* session;
  bool done = false;
};

void stopPolkitd() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.PolicyKit1"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply != nullptr) {
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    kill(static_cast<pid_t>(pid), SIGTERM);
  }
  g_object_unref(bus);
}

void onRequest(PolkitAgentSession* session, const gchar*, gboolean, gpointer) {
  if (agent.mode == "answer") polkit_agent_session_response(session, agent.password.c_str());
  if (agent.mode == "cancel") tellChecker("cancel\n");
  if (agent.mode == "vanish") stopPolkitd();
}

void onCompleted(PolkitAgentSession*, gboolean, gpointer data) {
  auto* request = static_cast<Request*>(data);
  if (request->done) return;
  request->done = true;
  g_task_return_boolean(request->task, TRUE);
  g_object_unref(request->task);
}

void onCancelled(GCancellable*, gpointer data) {
  auto* request = static_cast<Request*>(data);
  if (!request->done) polkit_agent_session_cancel(request->session);
}

void initiate(PolkitAgentListener* listener, const gchar*, const gchar*, const gchar*, PolkitDetails*,
              const gchar* cookie, GList* identities, GCancellable* cancellable, GAsyncReadyCallback callback,
              gpointer userData) {
  ++agent.prompts;
  GTask* task = g_task_new(listener, cancellable, callback, userData);
  if (agent.mode == "dismiss" || identities == nullptr) {
    g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "dismissed");
    g_object_unref(task);
    return;
  }
  // Lives until the process ends: the session may signal after the task has returned.
  auto* request = new Request{task, polkit_agent_session_new(POLKIT_IDENTITY(identities->data), cookie)};
  g_signal_connect(request->session, "request", G_CALLBACK(onRequest), request);
  g_signal_connect(request->session, "completed", G_CALLBACK(onCompleted), request);
  if (cancellable != nullptr) g_cancellable_connect(cancellable, G_CALLBACK(onCancelled), request, nullptr);
  polkit_agent_session_initiate(request->session);
}

gboolean initiateFinish(PolkitAgentListener*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void onCheckerLine(GObject*, GAsyncResult* result, gpointer) {
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(agent.checkerOutput, result, &length, nullptr);
  if (line == nullptr) {
    g_main_loop_quit(agent.loop);
    return;
  }
  agent.lastLine = line;
  g_free(line);
  g_data_input_stream_read_line_async(agent.checkerOutput, G_PRIORITY_DEFAULT, nullptr, onCheckerLine, nullptr);
}

}  // namespace

extern "C" {
typedef struct {
  PolkitAgentListener parent;
} TestListener;
typedef struct {
  PolkitAgentListenerClass parent_class;
} TestListenerClass;
G_DEFINE_TYPE(TestListener, test_listener, POLKIT_AGENT_TYPE_LISTENER)
static void test_listener_init(TestListener*) {}
static void test_listener_class_init(TestListenerClass* type) {
  auto* listener = POLKIT_AGENT_LISTENER_CLASS(type);
  listener->initiate_authentication = initiate;
  listener->initiate_authentication_finish = initiateFinish;
}
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: polkit-test-agent MODE COMMAND...\n";
    return 64;
  }
  agent.mode = argv[1];
  std::getline(std::cin, agent.password);
  agent.loop = g_main_loop_new(nullptr, FALSE);

  std::vector<const char*> command(argv + 2, argv + argc);
  command.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* checker = g_subprocess_newv(command.data(),
                                           static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                         G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                           &error);
  if (checker == nullptr) {
    std::cerr << "polkit-test-agent: " << error->message << "\n";
    return 1;
  }
  agent.checkerInput = g_subprocess_get_stdin_pipe(checker);
  agent.checkerOutput = g_data_input_stream_new(g_subprocess_get_stdout_pipe(checker));
  gsize length = 0;
  char* ready = g_data_input_stream_read_line(agent.checkerOutput, &length, nullptr, nullptr);
  if (ready == nullptr || std::strcmp(ready, "ready") != 0) {
    std::cerr << "polkit-test-agent: the checker did not start\n";
    return 1;
  }
  g_free(ready);

  gpointer registration = nullptr;
  if (agent.mode != "none") {
    const int pid = std::atoi(g_subprocess_get_identifier(checker));
    PolkitSubject* subject = polkit_unix_process_new_for_owner(pid, 0, -1);
    auto* listener = POLKIT_AGENT_LISTENER(g_object_new(test_listener_get_type(), nullptr));
    registration = polkit_agent_listener_register(listener, POLKIT_AGENT_REGISTER_FLAGS_NONE, subject,
                                                  "/com/vondrel/notes/TestAgent", nullptr, &error);
    g_object_unref(subject);
    if (registration == nullptr) {
      std::cerr << "polkit-test-agent: cannot register: " << error->message << "\n";
      return 1;
    }
  }
  tellChecker("go\n");
  g_data_input_stream_read_line_async(agent.checkerOutput, G_PRIORITY_DEFAULT, nullptr, onCheckerLine, nullptr);
  // A prompt never times out by itself: a check that hangs ends the run rather than the test.
  g_timeout_add_seconds(
      60,
      [](gpointer checker) -> gboolean {
        agent.lastLine = "timeout";
        g_subprocess_force_exit(G_SUBPROCESS(checker));
        g_main_loop_quit(agent.loop);
        return G_SOURCE_REMOVE;
      },
      checker);
  g_main_loop_run(agent.loop);

  std::cout << agent.lastLine << " prompts=" << agent.prompts << std::endl;
  if (registration != nullptr) polkit_agent_listener_unregister(registration);
  g_subprocess_wait(checker, nullptr, nullptr);
  std::_Exit(g_subprocess_get_if_exited(checker) && g_subprocess_get_exit_status(checker) == 0 ? 0 : 1);
}
