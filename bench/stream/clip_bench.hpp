// Clip answers of the program beside nginx serving the same bytes, measured with wrk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Prints requests per second for a range of up to 64 KiB and for the whole clip, and the
// server's CPU time per answer: the program's (process `program_pid`) answers at `program_url`
// beside nginx's for `clip`. Says so and does nothing when nginx or wrk is missing.
void PrintClipFigures(const std::string& program_url, int program_pid, std::string_view clip,
                      const std::filesystem::path& work);
