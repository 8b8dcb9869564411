// Cross-window sync.
export const CHANNEL_NAME = 'vozimbra';
