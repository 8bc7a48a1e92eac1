/*
 * Sets up memory and console before app::Main, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  platform::SetUpMemory();
  platform::SetUpConsole();
  return app::Main(platform::CommandLineArgs(argc, argv));
}
