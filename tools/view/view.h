// The virtual projector's commands (tools/cmd_view.cpp, tools/cmd_render.cpp).
#pragma once

int cmdView(int argc, char** argv);
int cmdRender(int argc, char** argv);
