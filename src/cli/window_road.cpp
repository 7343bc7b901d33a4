#include "cli/desktop_context.h"
#include "cli/roads.h"
#include "core/linux_contract.h"
#include "core/paths.h"
#include "core/translator.h"
#include "gui/linux_gui.h"
#include "gui/update_prompt.h"
#include "update/notice_text.h"

namespace parlomo::cli {

int window_road(bool smoke_test) {
    if (!smoke_test) {
        Settings settings = load_settings(SETTINGS_FILE);
        // Building the Translator also loads the interface catalogue: a missing or broken one
        // ends the road here, before the update check. The notice is French only for French.
        Translator translator(settings.ui_language, gui_context().repository_root);
        bool french = translator.language() == "fr";
        UpdatePrompt prompt = [french](const UpdatePolicy& policy, const std::string& mode) {
            return gui::prompt_update_notice(update_notice_text(policy, french), mode, french);
        };
        update_step(prompt, "gui");
    }
    return gui::run_gui(gui_context(), smoke_test);
}

}  // namespace parlomo::cli
