// The task browser's container image: the Playwright MCP server image of Microsoft's container
// registry, pinned by its digest. The task engine starts the browser from it and the program
// never pulls it; `browser-image` prints it so that the owner can pull it once.
#pragma once

#include <string_view>

namespace parlox_runtime::browser {

inline constexpr std::string_view kImage =
    "mcr.microsoft.com/playwright/mcp@sha256:"
    "690763cbb437ee7233f538a953bb5390bf03791eb5c965b471e59d17a6132fcb";

}  // namespace parlox_runtime::browser
