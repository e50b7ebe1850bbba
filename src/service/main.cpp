// Entry of vpnombrix-service: wiring only.
#include <iostream>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/service.hpp"
#include "service/options.hpp"
#include "service/svc.hpp"
#include "utils/random.hpp"
#include "watch/watchers.hpp"

namespace {

using namespace vpnombrix;

int serviceMain(int argc, char** argv) {
  try {
    utils::SeedGenerator();
  } catch (const std::exception& e) {
    // Without a seed from the cryptographic source the service does not start.
    std::cerr << "main: " << errortypes::ErrorText(e) << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "vpnombrix-service";
  auto parsed = service::ParseOptions(args);
  if (parsed.outcome == service::ParseResult::Outcome::Help) {
    std::cerr << service::Usage(program);
    return 0;
  }
  if (parsed.outcome == service::ParseResult::Outcome::Error) {
    std::cerr << program << ": " << parsed.error << "\n" << service::Usage(program);
    return 2;
  }

  service::LifecycleHooks hooks{
      .profileWatcher =
          [](service::App& app) {
            watch::ProfileWatcher(app.Services().shared_from_this(), watch::SystemClock(app.Tasks()))
                .Run();
          },
      .startWatch = [](service::App& app) { watch::StartWatch(app.Tasks(), watch::SystemClock(app.Tasks())); },
  };
  service::Svc svc(parsed.options, std::move(hooks));

  platform::ServiceConfig config{"VPNOmbrixService", "VPNOmbrixService", "VPNOmbrixService"};
  auto wrapper = platform::NewServiceWrapper(config, svc);
  if (!wrapper) {
    logger::Error("main: Service New", {{"error", errortypes::PlainCause(wrapper.error())}});
    logger::Log(logger::Level::Fatal, wrapper.error().message());
    return 1;
  }
  platform::ServiceLogger& lgr = (*wrapper)->Logger();

  if (auto error = (*wrapper)->Run()) {
    logger::Error("main: s.Run", {{"error", errortypes::PlainCause(error)}});
    lgr.Error(error.message());
  }
  // The wrapper returns on the signal that starts run's orderly shutdown, or on a stop control
  // of the service manager, which ends run's wait the same way: every task of the service has
  // ended when Finish returns (or its deadline has passed), so main returns with none left.
  svc.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  logger::Guarded("main: Main Panic", [&] { status = serviceMain(argc, argv); });
  return status;
}
