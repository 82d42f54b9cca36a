#pragma once
// The desktop program's start-up and exit: the runtime, logging, the fixed data, the windows,
// the GTK loop on the main thread, and the exit hook when the loop ends.

namespace vorn::desktop {

int desktop_main(int argc, char** argv);

}  // namespace vorn::desktop
