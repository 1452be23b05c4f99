// A helper process for the alert channel tests (a local SMTP or HTTP server written in Python):
// started with its standard output on a pipe, read up to its "READY ..." line, ended by its own
// process id when the test ends.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace tmtest {

class PeerProcess {
public:
    // Runs argv and returns once the process printed its READY line (the words after READY
    // are in ready()). Fails the test when it exits first.
    explicit PeerProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[512];
        while (out && fgets(line, sizeof line, out)) {
            std::istringstream ss(line);
            std::string word;
            ss >> word;
            if (word != "READY") continue;
            while (ss >> word)
                ready_.push_back(word);
            break;
        }
        out_ = out;
        if (ready_.empty()) ADD_FAILURE() << "helper did not start: " << argv[1];
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    const std::vector<std::string>& ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::vector<std::string> ready_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with openssl in `dir`:
// dir/ca.pem, dir/server.pem, dir/server.key.
inline void make_test_certs(const std::filesystem::path& dir) {
    std::string d = dir.string();
    run_capture("cd '" + d +
                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                "-subj '/CN=Tollamere Test CA' -keyout ca.key -out ca.pem 2>/dev/null && "
                "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key "
                "-out server.csr 2>/dev/null && printf "
                "'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > "
                "ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                "-CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null");
}

}  // namespace tmtest
