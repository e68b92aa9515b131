/* A full-screen Wayland client that hides the pointer over its surface, as a video player or a slideshow
 * does: one plain grey picture (luma 128), and no cursor image whenever the pointer enters. For
 * bench/wayland_side_by_side.sh, which builds it (wayland-client and the xdg-shell protocol) and runs it
 * on headless Mutter until it ends it. Prints "shown" once its first picture is committed; a new size is
 * drawn again. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Bound in `global` from the registry and used by `main` and `draw`; the seat and pointer are
   optional, the other three are checked after the first roundtrip. */
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_seat* seat;
static struct wl_pointer* pointer;
static struct wl_surface* surface;
/* `width` and `height` hold the last nonzero size from a toplevel configure, or 1920 x 1080 until
   one comes. `configured` turns 1 at the first xdg_surface configure. `drawnWidth` stays 0 until
   the first picture, which marks the first draw. */
static int width = 1920, height = 1080, configured, drawnWidth, drawnHeight;

static void fail(const char* what) {
    fprintf(stderr, "hiding_client: %s\n", what);
    exit(1);
}

static void pointer_enter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s,
                          wl_fixed_t x, wl_fixed_t y) {
    (void)data, (void)s, (void)x, (void)y;
    /* A null cursor surface hides the pointer over this surface, and the request must carry the
       serial of this enter event. Nothing else is sent, so the cursor stays hidden until the
       pointer leaves. */
    wl_pointer_set_cursor(p, serial, NULL, 0, 0);
}
static void pointer_leave(void* d, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {
    (void)d, (void)p, (void)serial, (void)s;
}
static void pointer_motion(void* d, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
    (void)d, (void)p, (void)t, (void)x, (void)y;
}
static void pointer_button(void* d, struct wl_pointer* p, uint32_t serial, uint32_t t, uint32_t b,
                           uint32_t st) {
    (void)d, (void)p, (void)serial, (void)t, (void)b, (void)st;
}
static void pointer_axis(void* d, struct wl_pointer* p, uint32_t t, uint32_t a, wl_fixed_t v) {
    (void)d, (void)p, (void)t, (void)a, (void)v;
}
static const struct wl_pointer_listener pointer_listener = {pointer_enter, pointer_leave, pointer_motion,
                                                            pointer_button, pointer_axis};

static void seat_capabilities(void* data, struct wl_seat* s, uint32_t caps) {
    (void)data;
    /* The `!pointer` test keeps a repeated capabilities event from creating and listening to a
       second wl_pointer. */
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
        pointer = wl_seat_get_pointer(s);
        wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    }
}
static void seat_name(void* data, struct wl_seat* s, const char* name) {
    (void)data, (void)s, (void)name;
}
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

static void ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
    (void)data;
    /* Answering every ping keeps the compositor from treating the client as unresponsive. */
    xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {ping};

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)version;
    (void)data;
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1); /* pointer events of version 1 only */
        wl_seat_add_listener(seat, &seat_listener, NULL);
    }
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

/* A grey picture of the configured size, attached and committed. */
static void draw(void) {
    /* Four bytes a pixel, so at 1920 x 1080 the stride is 7680 and the buffer 8,294,400 bytes. */
    const int stride = width * 4, size = stride * height;
    const int fd = memfd_create("hiding-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) fail("no shared memory");
    uint32_t* pixels = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) fail("cannot map the shared memory");
    /* In XRGB8888 each of red, green and blue is 0x80 here and the top byte is ignored, which
       gives the grey of 128. */
    for (int i = 0; i < width * height; ++i)
        pixels[i] = 0xff808080u;
    /* The mapping is needed only to fill the memfd, and the pixels stay in the file that the pool
       shares with the compositor. */
    munmap(pixels, (size_t)size);
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    /* The wl_buffer keeps the pool's memory after the pool and the fd are released, so both can go
       once the buffer exists. */
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, width, height);
    wl_surface_commit(surface);
}

static void surface_configure(void* data, struct xdg_surface* s, uint32_t serial) {
    (void)data;
    /* Acknowledging the configure allows a buffer to be attached. `configured` lets the main loop
       start drawing. */
    xdg_surface_ack_configure(s, serial);
    configured = 1;
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h,
                               struct wl_array* states) {
    (void)data, (void)t, (void)states;
    /* A width or height of 0 leaves the size to the client, so the previous size is kept. */
    if (w > 0 && h > 0) width = w, height = h;
}
static void toplevel_close(void* data, struct xdg_toplevel* t) {
    (void)data, (void)t;
    /* When the compositor asks the toplevel to close, the client ends with status 0. */
    exit(0);
}
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) fail("no Wayland display");
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* One roundtrip gets every global announced and bound before the check below. */
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base) fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface* xdg = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xdg, &surface_listener, NULL);
    struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
    xdg_toplevel_set_title(toplevel, "hiding client");
    xdg_toplevel_set_fullscreen(toplevel, NULL);
    /* This first commit carries no buffer and asks for the initial configure; attaching a buffer
       before acknowledging one is not allowed. */
    wl_surface_commit(surface);
    /* The loop blocks for events and ends only when the connection fails. */
    while (wl_display_dispatch(display) != -1) {
        /* The surface is redrawn only when the size changes. For example, a first configure of 0 x
           0 keeps 1920 x 1080, which differs from the drawn 0 x 0, so it draws once. A later 1920
           x 1080 then draws nothing. */
        if (configured && (width != drawnWidth || height != drawnHeight)) {
            draw();
            /* Flushing sends the commit before "shown" is printed, so the script's reader never
               sees "shown" ahead of the picture. */
            wl_display_flush(display);
            if (!drawnWidth) {
                printf("shown\n");
                fflush(stdout);
            }
            drawnWidth = width, drawnHeight = height;
        }
    }
    return 0;
}
