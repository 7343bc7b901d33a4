#include "cli/desktop_context.h"
#include "cli/modules.h"
#include "cli/roads.h"
#include "core/linux_contract.h"
#include "core/paths.h"
#include "core/translator.h"
#include "gui/linux_gui.h"
#include "gui/update_prompt.h"
#include "update/update_paths.h"

namespace parlomo::cli {

int window_road(bool smoke_test) {
    if (!smoke_test) {
        Settings settings = load_settings(SETTINGS_FILE);
        // Building the Translator also loads the interface catalogue: a missing or broken one
        // ends the road here, before the update check. The notice is French only for French.
        Translator translator(settings.ui_language, gui_context().repository_root);
        const bool french = translator.language() == "fr";
        // The check's network and archive libraries live in a module of their own, loaded only
        // by a copy that may update itself: a window start maps none of them.
        if (may_update_itself(application_executable(), HOME, DATA_ROOT, process_environment())) {
            run_update_module("gui", french, [french](const std::string& notice, const std::string& mode) {
                return gui::prompt_update_notice(notice, mode, french);
            });
        }
    }
    return gui::run_gui(gui_context(), smoke_test);
}

}  // namespace parlomo::cli
