#pragma once
// The backend keys the cloud service made, read from the cloud's SQLite file (opened
// read-only). The cloud stores each key only as its lower-case hex SHA-256, so a key
// is accepted when its hash is there. The file is opened on first use, so the chat
// service may start before the cloud has made it.

#include <mutex>
#include <string>

struct sqlite3;

namespace tessary::chat_service {

class CloudKeys {
 public:
  explicit CloudKeys(std::string path) : path_(std::move(path)) {}
  ~CloudKeys();
  CloudKeys(const CloudKeys&) = delete;
  CloudKeys& operator=(const CloudKeys&) = delete;

  // True when the cloud made this key; false for any other key or when the file
  // cannot be read.
  bool knows(const std::string& key);

 private:
  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace tessary::chat_service
