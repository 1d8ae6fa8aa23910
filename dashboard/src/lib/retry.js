// Wait before the n-th retry (from 0): 1, 2, 4, 8 s, then every 15 s.
export const retryDelay = (attempt) => Math.min(1000 * 2 ** attempt, 15000);
