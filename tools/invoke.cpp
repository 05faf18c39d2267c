// tessary-invoke NAME 'JSON': runs one application command without any window,
// as the page would call it, and prints its JSON result (exit 0) or its error
// text (exit 1). A developer tool; the overlay command has no windows to change.
#include <cstdio>
#include <iostream>
#include <string>

#include <tessary/settings.hpp>

#include "bridge/args.hpp"
#include "bridge/command.hpp"
#include "bridge/connector/seams.hpp"

int main(int argc, char** argv) {
  using namespace tessary;
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: tessary-invoke NAME ['JSON']\n";
    return 2;
  }
  const std::string name = argv[1];
  bridge::json args = bridge::json::object();
  if (argc == 3) {
    args = bridge::json::parse(argv[2], nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      std::cerr << "tessary-invoke: the arguments are not valid JSON: " << argv[2] << "\n";
      return 2;
    }
  }

  bridge::CommandContext ctx;
  ctx.bundle_id = std::string(settings::bundle_id);
  ctx.connector_seams = bridge::connector::seams_from_environment();

  auto result = bridge::dispatch_command(ctx, name, bridge::Payload{std::move(args)});
  if (!result) {
    std::cerr << bridge::args::command_not_found(name) << "\n";
    return 1;
  }
  if (!*result) {
    std::cerr << result->error() << "\n";
    return 1;
  }
  std::cout << result->value().dump(-1, ' ', false, bridge::json::error_handler_t::replace) << "\n";
  return 0;
}
