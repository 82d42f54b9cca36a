// The X server's time for a window, which focus requests carry (the X11 headers stay here).

#include <gdk/gdkx.h>

namespace vorn::desktop {

guint32 x_server_time(GdkWindow* window) {
    if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
    return GDK_CURRENT_TIME;
}

}  // namespace vorn::desktop
