// An OBS module that registers the input kind "browser_source" with the settings of OBS's own
// browser source (url, width, height, css) and draws nothing. Debian's OBS comes without the
// browser plugin; with this one it creates, stores and reports browser sources as OBS does
// where the plugin is installed, which is all the overlay asks of it.
#include <obs-module.h>

#include <cstdint>

OBS_DECLARE_MODULE()

namespace {

struct browser {
  obs_source_t* source;
  std::uint32_t width;
  std::uint32_t height;
};

void update(void* data, obs_data_t* settings) {
  auto* b = static_cast<browser*>(data);
  b->width = static_cast<std::uint32_t>(obs_data_get_int(settings, "width"));
  b->height = static_cast<std::uint32_t>(obs_data_get_int(settings, "height"));
}

void* create(obs_data_t* settings, obs_source_t* source) {
  auto* b = new browser{source, 0, 0};
  update(b, settings);
  return b;
}

void destroy(void* data) { delete static_cast<browser*>(data); }

const char* name(void*) { return "Browser"; }

// The defaults of OBS's browser source, so that a settings request answers alike.
void defaults(obs_data_t* settings) {
  obs_data_set_default_string(settings, "url", "https://obsproject.com/browser-source");
  obs_data_set_default_int(settings, "width", 800);
  obs_data_set_default_int(settings, "height", 600);
  obs_data_set_default_string(
      settings, "css",
      "body { background-color: rgba(0, 0, 0, 0); margin: 0px auto; overflow: hidden; }");
  obs_data_set_default_bool(settings, "reroute_audio", false);
  obs_data_set_default_bool(settings, "shutdown", false);
}

// The source's size is the page's size: OBS scales and places the scene item by it.
std::uint32_t width(void* data) { return static_cast<browser*>(data)->width; }
std::uint32_t height(void* data) { return static_cast<browser*>(data)->height; }

void render(void*, gs_effect_t*) {}

}  // namespace

bool obs_module_load(void) {
  static obs_source_info info = [] {
    obs_source_info i{};
    i.id = "browser_source";
    i.type = OBS_SOURCE_TYPE_INPUT;
    i.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE;
    i.get_name = name;
    i.create = create;
    i.destroy = destroy;
    i.update = update;
    i.get_defaults = defaults;
    i.get_width = width;
    i.get_height = height;
    i.video_render = render;
    return i;
  }();
  obs_register_source(&info);
  return true;
}
