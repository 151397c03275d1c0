// The program's entry point: logging set-up, the command, the exit status.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>

#include "lib.hpp"
#include "log.hpp"
#include "utils/fs.hpp"

namespace {

void print_error_line(const std::string& chain) {
    int err = 0;
    (void)nimbrel_endpoint_cli::utils::write_all(STDERR_FILENO, "error: " + chain + "\n", err);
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
