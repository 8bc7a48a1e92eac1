// Compiles cmake/precompiled.hpp once; every other target reuses the result.
