#pragma once
// A private PostgreSQL server for tests: initdb in a temporary folder, started with
// pg_ctl on a Unix socket in that folder only (no TCP), stopped and removed at the
// end. PostgreSQL refuses to run as root, so under root it runs as the `postgres`
// user, which then owns the folder.

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessary::cloud_test {

class PrivatePostgres {
 public:
  static constexpr const char* bin = "/usr/lib/postgresql/15/bin";

  PrivatePostgres() {
    namespace fs = std::filesystem;
    if (!fs::exists(std::string(bin) + "/initdb")) {
      why_ = "PostgreSQL 15 is not installed (Debian's postgresql package)";
      return;
    }
    char pattern[] = "/tmp/tessary-pg-XXXXXX";
    if (!mkdtemp(pattern)) {
      why_ = "cannot make a temporary folder";
      return;
    }
    dir_ = pattern;
    std::string as;
    if (geteuid() == 0) {
      passwd* pw = getpwnam("postgres");
      if (!pw) {
        why_ = "running as root and there is no postgres user";
        return;
      }
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = "cannot hand the folder to postgres";
        return;
      }
      as = "runuser -u postgres -- ";
    }
    const std::string data = dir_ + "/data";
    const std::string init =
        as + bin + "/initdb -D " + data + " -A trust -U postgres -E UTF8 >" + dir_ + "/initdb.log 2>&1";
    if (std::system(init.c_str()) != 0) {
      why_ = "initdb failed (see " + dir_ + "/initdb.log)";
      return;
    }
    const std::string start = as + bin + "/pg_ctl -D " + data + " -l " + dir_ +
                              "/server.log -w -t 60 -o \"-c listen_addresses='' -k " + dir_ +
                              " -c fsync=off -c max_connections=200\" start >/dev/null 2>&1";
    if (std::system(start.c_str()) != 0) {
      why_ = "pg_ctl start failed (see " + dir_ + "/server.log)";
      return;
    }
    as_ = as;
    running_ = true;
  }

  ~PrivatePostgres() {
    if (running_) {
      const std::string stop = as_ + bin + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1";
      (void)std::system(stop.c_str());
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  bool running() const { return running_; }
  const std::string& why_not() const { return why_; }

  std::string conninfo(const std::string& database = "postgres") const {
    return "host=" + dir_ + " user=postgres dbname=" + database;
  }

  // A new, empty database; returns its conninfo.
  std::string fresh_database() {
    const std::string name = "t" + std::to_string(++count_);
    PGconn* c = PQconnectdb(conninfo().c_str());
    PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
    PQfinish(c);
    return conninfo(name);
  }

 private:
  std::string dir_;
  std::string as_;
  std::string why_;
  bool running_ = false;
  int count_ = 0;
};

}  // namespace tessary::cloud_test
