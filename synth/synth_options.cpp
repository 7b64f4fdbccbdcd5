/*
 * Lists the SoundFont paths to search when none is named, best choice first; no path is checked
 * for existence here.
 */
#include "synth_options.h"

namespace beluta
{

std::vector<std::string> DefaultSoundFontCandidates()
{
    const char* folders[]
        = { "/usr/share/sounds/sf2", "/usr/share/sounds/sf3", "/usr/share/soundfonts" };
    std::vector<std::string> files = {
        "/usr/share/sounds/sf2/default-GM.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",
        "/usr/share/soundfonts/default.sf2",
    };
    // The name is the outer loop, so FluidR3 in any folder precedes TimGM6mb.
    for (const char* name : { "FluidR3_GM.sf2", "TimGM6mb.sf2" }) {
        for (const char* folder : folders) {
            files.push_back(std::string(folder) + "/" + name);
        }
    }
    return files;
}

} // namespace beluta
