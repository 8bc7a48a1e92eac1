// Font discovery against fontconfig's fc-scan on the same files, warm and from a cold cache.
#pragma once

#include <string>
#include <vector>

// Prints the figures for the font files under `dirs` (the system's folders when empty).
void PrintFontFigures(std::vector<std::string> dirs);
