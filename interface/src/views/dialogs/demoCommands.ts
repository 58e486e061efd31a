// The command palette's entries that switch demo mode.

export const DEMO_COMMANDS = {
  enter: { title: "Enter Demo Mode", subtitle: "Sample data; your own data stays untouched" },
  exit: { title: "Exit Demo Mode", subtitle: "Back to your own data" },
} as const;
