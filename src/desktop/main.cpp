// The desktop program `vorn`.

#include "desktop/shell/startup.hpp"

int main(int argc, char** argv) { return vorn::desktop::desktop_main(argc, argv); }
