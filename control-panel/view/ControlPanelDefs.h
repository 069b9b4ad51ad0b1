#pragma once

#include <string>

// The control panel's UI constants: its typeface and the slider names that
// choose a slider's proportions.
namespace ControlPanelDefs {

// Wanted typeface. Where it is not installed the look-and-feel substitutes a
// metric-compatible face that is (see PelmoraLookAndFeel).
inline const std::string fontName = "Arial";
inline const std::string fontStyle = "Light";

inline const std::string channelGainName = "channel-gain";
inline const std::string channelPanName = "channel-pan";
inline const std::string outputGainName = "output-gain";

} // namespace ControlPanelDefs
