#pragma once
// Command line of the chat service.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tessary::chat_service {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8790;                        // 0: any free port (the chosen one is printed)
  std::optional<std::string> script;      // path of a script file
  std::optional<std::string> upstream;    // base URL of an OpenAI-compatible server
  std::vector<std::string> keys;          // accepted bearer keys; none: any non-empty key
  std::vector<std::string> models;        // the models offered; none: see ServiceConfig
  std::optional<std::string> cloud_keys;  // the cloud's SQLite file: its keys are accepted too
};

// REQUIRES: argv as given to main. Returns the options, or the text to print
// before exiting with a usage error.
std::expected<Options, std::string> parse_options(int argc, char** argv);

// True for the names and addresses of the loopback interface only.
bool is_loopback_host(const std::string& host);

inline constexpr const char* usage_text =
    "usage: tessary-chat-service [--listen HOST:PORT] [--script FILE] [--upstream URL] [--key KEY]...\n"
    "                            [--cloud-keys FILE] [--model NAME]...\n"
    "  --listen HOST:PORT  loopback address to serve on (default 127.0.0.1:8790; port 0 picks a free one)\n"
    "  --script FILE       answer from the rules of a script file (JSON)\n"
    "  --upstream URL      relay to an OpenAI-compatible server; URL is its API base, e.g.\n"
    "                      http://127.0.0.1:8080/v1 (\"/chat/completions\" is appended);\n"
    "                      its bearer key, if it needs one, is read from TESSARY_UPSTREAM_KEY\n"
    "  --key KEY           an accepted bearer key (repeatable; with none, any non-empty key)\n"
    "  --cloud-keys FILE   also accept exactly the keys the cloud service made (its SQLite file)\n"
    "  --model NAME        a model the service offers (repeatable; with none, those the script\n"
    "                      file lists, else the models of the app's catalog)\n";

}  // namespace tessary::chat_service
