// The text user-interface toolkit of the viewer and the configuration program.
#pragma once
#include "tui/entry.h"
#include "tui/form.h"
#include "tui/menu.h"
#include "tui/screen.h"
#include "tui/terminal.h"
