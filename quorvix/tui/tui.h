// The text user-interface toolkit of the viewer and the configuration program.
#pragma once
#include "quorvix/tui/entry.h"
#include "quorvix/tui/form.h"
#include "quorvix/tui/menu.h"
#include "quorvix/tui/screen.h"
#include "quorvix/tui/terminal.h"
