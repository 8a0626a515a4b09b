#include "driver/run.h"

#include <cstdio>

#include "common/text_copy.h"
#include "config/config_scan.h"
#include "msgbase/area_header.h"

namespace vextrel {
namespace {

bool is_config_option(const char* argument) {
    return argument[0] == '-' && (argument[1] == 'c' || argument[1] == 'C');
}

}  // namespace

int run(int argc, char** argv) {
    if (argc > 1) {
        if (argc > 2 || !is_config_option(argv[1])) {
            std::fputs("\nInvalid parameter on command line !\n\n", stderr);
            return exit_invalid_command_line;
        }
        copy_bounded(config_file_name, argv[1] + 2, sizeof config_file_name);
    }

    std::printf("\n\nVextrel ver. %01d.%02d - writes Squish area limits into message base "
                "headers\n\n\n",
                VEXTREL_VERSION_MAJOR, VEXTREL_VERSION_MINOR);
    std::fputs(" Max Skip Days Echotag                   Path\n\n", stdout);

    AreaSettings area;
    for (bool first_call = true; next_area(area, first_call); first_call = false)
        update_area_header(area);

    std::fputs("\ndone.\n", stdout);
    return exit_done;
}

}  // namespace vextrel
