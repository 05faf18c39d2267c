#pragma once
// Shared by the updater tests: the fixture keys, scratch folders, minisign
// signatures made by the real tool, and an HTTPS feed on loopback.
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sodium.h>

namespace updater_test {

namespace fs = std::filesystem;

inline fs::path fixtures() { return fs::path(TESSARY_SOURCE_DIR) / "tests/fixtures/updater"; }

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The updater setting for a key pair of the fixtures ("test" or "other").
inline std::string pubkey_setting(const std::string& name) { return base64(read_file(fixtures() / (name + ".pub"))); }

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "tessary-updater-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Signs `data` with minisign and the fixture key `key`; returns the base64 text of
// the signature file, as a manifest carries it.
inline std::string minisign(const std::string& data, const std::string& key, bool legacy = false,
                            const std::string& trusted_comment = "timestamp:1700000000\tfile:archive") {
  ScratchDir dir;
  write_file(dir.path / "archive", data);
  std::string cmd = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s '" +
                    (fixtures() / (key + ".key")).string() + "' -m '" + (dir.path / "archive").string() + "' -t '" +
                    trusted_comment + "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return base64(read_file(dir.path / "archive.minisig"));
}

// An HTTPS server on 127.0.0.1 with the fixture certificate, serving fixed bodies.
class Feed {
 public:
  Feed() : server_((fixtures() / "feed.pem").c_str(), (fixtures() / "feed.key").c_str()) {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Feed() {
    server_.stop();
    thread_.join();
  }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::SSLServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  int port_ = 0;
  std::thread thread_;
};

inline std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature,
                                 const std::string& target = "linux-x86_64") {
  return R"({"version":")" + version + R"(","notes":"Novità","pub_date":"2025-06-01T10:00:00Z","platforms":{")" +
         target + R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
}

}  // namespace updater_test
