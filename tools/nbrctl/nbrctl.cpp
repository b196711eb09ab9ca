#include "tools/nbrctl/nbrctl.h"

#include <cstdio>
#include <iostream>

#include "backendclient/client.h"

namespace nbr::nbrctl {

namespace {

constexpr const char* kUsage =
    "usage: nbrctl status [--policy auto|ipc|tcp]\n"
    "  Prints the control connection's status view as JSON. The descriptor and token paths\n"
    "  come from NBR_CONTROL_DESCRIPTOR and NBR_CONTROL_TOKEN when set.\n";

common::Result<int> status(const std::vector<std::string>& args) {
  std::string policy = "auto";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--policy" && i + 1 < args.size()) {
      policy = args[++i];
    } else if (args[i].starts_with("--policy=")) {
      policy = args[i].substr(9);
    } else {
      return common::fail("unknown argument " + args[i] + "\n" + kUsage);
    }
  }
  backendclient::Config config = TRY(backendclient::DefaultConfig());
  backendclient::Client client(config);
  auto view = client.GetStatus(common::Context::background(), policy);
  std::cout << backendclient::toJson(view).dump(2) << std::endl;
  return view.Connection == "online" ? 0 : 1;
}

}  // namespace

common::Result<int> runNbrctl(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "status") return status(rest);
  return common::fail("unknown command " + args[0] + "\n" + kUsage);
}

}  // namespace nbr::nbrctl
