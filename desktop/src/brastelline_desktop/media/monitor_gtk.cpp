// The live monitor's window capture over GTK 3 on X11: the process's
// top-level windows, their titles and frame sizes, and one window's pixels.
// GTK may only be touched on its main thread, so every call is posted there
// and the capture thread waits at most 1 s for it.

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <string_view>

#include "brastelline_desktop/media/monitor.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"

namespace brastelline_desktop::monitor {

namespace {

// Runs `work` on the GTK main thread; the error text when it did not run in 1 s.
template <class T>
core_wasm::Result<T> on_gtk_main(std::function<core_wasm::Result<T>()> work) {
  struct Job {
    std::function<core_wasm::Result<T>()> work;
    std::promise<core_wasm::Result<T>> done;
  };
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  auto future = job->done.get_future();
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        j->done.set_value(j->work());
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    return core_wasm::Result<T>::failure("the window system did not answer within 1 s");
  return future.get();
}

std::optional<std::string> x11_refusal() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return "window capture denied: no display";
  // Checked by type name: the X11 headers would bring their macros in.
  if (std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return "window capture denied: only X11 displays can be captured";
  return std::nullopt;
}

std::vector<GtkWindow*> gtk_top_windows() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* p = all; p != nullptr; p = p->next) {
    auto* w = GTK_WINDOW(p->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

class GtkWindowCapture final : public WindowCapture {
 public:
  core_wasm::Result<std::vector<TopWindow>> list() override {
    return on_gtk_main<std::vector<TopWindow>>([]() -> core_wasm::Result<std::vector<TopWindow>> {
      if (auto refusal = x11_refusal()) return core_wasm::Result<std::vector<TopWindow>>::failure(*refusal);
      std::vector<TopWindow> out;
      for (GtkWindow* w : gtk_top_windows()) {
        TopWindow top;
        top.id = reinterpret_cast<std::uintptr_t>(w);
        if (const char* title = gtk_window_get_title(w)) top.title = title;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
          GdkRectangle rect{};
          gdk_window_get_frame_extents(gdk, &rect);
          top.frame = std::make_pair(std::int64_t{rect.width}, std::int64_t{rect.height});
        }
        out.push_back(std::move(top));
      }
      return out;
    });
  }

  core_wasm::Result<platform::Image> capture(std::uint64_t id) override {
    using R = core_wasm::Result<platform::Image>;
    return on_gtk_main<platform::Image>([id]() -> R {
      if (auto refusal = x11_refusal()) return R::failure(*refusal);
      GtkWindow* found = nullptr;
      for (GtkWindow* w : gtk_top_windows())
        if (reinterpret_cast<std::uintptr_t>(w) == id) found = w;
      if (found == nullptr) return R::failure("The player window is not on screen.");
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(found));
      if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return R::failure("The player window is not on screen.");
      return platform::read_window_pixels(gdk);
    });
  }
};

}  // namespace

std::shared_ptr<WindowCapture> gtk_window_capture() { return std::make_shared<GtkWindowCapture>(); }

}  // namespace brastelline_desktop::monitor
