// Generated from src/uistartup/ui_startup.h by scripts/program-limits.mjs; do not edit.

/** The login start-up delay the program accepts when it enables the entry, in seconds. */
export const loginDelayMinSeconds = 5
export const loginDelayMaxSeconds = 600
