// The program's entry point: logging set-up, the command, the exit status.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "lib.hpp"
#include "log.hpp"

namespace {

void print_error_line(const std::string& chain) {
    const std::string line = "error: " + chain + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    namespace log = nimbrel_endpoint_cli::log;

    // A closed standard output must not kill the program: writes to it fail
    // with EPIPE instead and are reported as errors.
    std::signal(SIGPIPE, SIG_IGN);

    auto writer = log::init_logging(log::InitOptions::from_environment());

    nimbrel_endpoint_cli::Status status;
    try {
        status = nimbrel_endpoint_cli::run(argc, argv);
    } catch (const std::exception& e) {
        status = nimbrel_endpoint_cli::Error(e.what());
    } catch (...) {
        status = nimbrel_endpoint_cli::Error("unexpected failure");
    }

    // The last lines reach the day file before the error line is printed.
    if (writer) writer->shutdown();

    if (!status.ok()) {
        print_error_line(status.error().chain());
        return 1;
    }
    return 0;
}
