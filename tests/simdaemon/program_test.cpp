/*
 * Runs the built daemon as a child process and checks what can be seen from outside: exit status,
 * output, files and a live HTTP answer. Each test works in its own temporary directory, which
 * holds the child's output as well as its sockets, credential and data. Tests that talk to the
 * daemon first wait for its control.json, then read the address and token from the files it wrote.
 * A child still running at the end of a test is killed before the directory is removed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin_line_client.h"
#include "raw_http.h"

// POSIX leaves this declaration to the program. It hands the test's own environment on to the
// child.
extern char** environ;

namespace nbr::simdaemon::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A file that does not exist reads as an empty string, so a failed start shows up in the checks on
// the text.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program, started with `args`; its standard output and error go to files in `dir`.
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args) : out_(dir + "/stdout"), err_(dir + "/stderr") {
    args.insert(args.begin(), NBR_SIMDAEMON_PATH);
    std::vector<char*> argv;
    // These pointers refer to the strings in `args`, so the program path has to be inserted before
    // this loop and the vector left alone until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating lets several programs run one after another in the same directory without seeing
    // earlier output.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, NBR_SIMDAEMON_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Collects the killed child so that no zombie process stays behind.
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when it did not exit normally within `timeout`.
  int wait(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Once collected, the process ID may be given to another process, so the destructor must
        // not signal it.
        pid_ = -1;
        // Death by a signal also gives -1, so a crash is not mistaken for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  std::string out() const { return readText(out_); }
  std::string err() const { return readText(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/nbr-simprog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<std::string> serviceLine() const {
    // The data, run and cfg directories are not created by the fixture; the program has to manage
    // with only `dir` in place.
    return {"--data-dir",
            dir + "/data",
            "--runtime-dir",
            dir + "/run",
            "--credential-file",
            dir + "/cfg/control.token",
            "--ipc",
            dir + "/run/control.sock",
            "--allowed-uid",
            std::to_string(getuid()),
            "--tcp=true",
            "--tcp-address",
            "127.0.0.1:0",
            "--start-service",
            "--admin-socket",
            dir + "/admin.sock"};
  }

  bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir;
};

TEST_F(ProgramTest, HelpAndBadCommandLines) {
  {
    Program help(dir, {"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("--control-only"), std::string::npos);
  }
  {
    Program bad(dir, {"--ipc", "/tmp/x.sock", "--frobnicate"});
    // Status 2 marks a command line that was refused, as opposed to the 0 of a normal end.
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.err().find("unknown flag --frobnicate"), std::string::npos) << bad.err();
  }
  {
    Program bad(dir, {"--control-only", "--tcp=true"});
    EXPECT_EQ(bad.wait(), 2);
  }
}

TEST_F(ProgramTest, ServesUntilSigtermAndLeavesItsFilesBehind) {
  Program daemon(dir, serviceLine());
  ASSERT_TRUE(waitForFile(dir + "/run/control.json")) << daemon.err();
  Json descriptor = Json::parse(readText(dir + "/run/control.json"));
  std::string token = readText(dir + "/cfg/control.token").substr(0, 43);

  // The command line asks for port 0, which lets the system pick a free one. The port actually in
  // use is known only from the descriptor.
  auto conn = RawConnection::open("tcp:" + descriptor["tcp"]["address"].get<std::string>());
  ASSERT_TRUE(conn);
  auto health = conn->exchange(getRequest("/v1/health", token));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/run/control.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/cfg/control.token"));
  // Read after the exit, when the log is complete, so the token check below covers the shutdown
  // messages too.
  std::string log = daemon.err();
  EXPECT_NE(log.find("serving on unix " + dir + "/run/control.sock and tcp " +
                     descriptor["tcp"]["address"].get<std::string>()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ProgramTest, AdminStopEndsTheProgram) {
  Program daemon(dir, serviceLine());
  ASSERT_TRUE(waitForFile(dir + "/run/control.json")) << daemon.err();
  AdminLineClient admin(dir + "/admin.sock");
  ASSERT_TRUE(admin.connected());
  EXPECT_EQ(admin.call(Json{{"op", "stop"}})["ok"], true);
  EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
}  // namespace nbr::simdaemon::test
