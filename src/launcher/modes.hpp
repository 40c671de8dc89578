// The two ways corvane-live runs: with its window, or headless.
#pragma once

#include "server/app.hpp"

namespace corvane::launcher {

// The window on the main thread, the server and the readiness wait on threads of their own.
// Ends only through quit (exit status 0) or when another instance already serves.
int run_desktop(int& argc, char** argv, server::Application& app);

// When another instance holds the data folder: shows its control page if it serves on
// `port` (exit status 0), else 1.
int show_running_instance(int& argc, char** argv, int port);

// The server on the calling thread until SIGINT or SIGTERM; no window, no browser.
int run_headless(server::Application& app);

}  // namespace corvane::launcher
