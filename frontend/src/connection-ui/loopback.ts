/** The server address the forms use wherever a default or an example is needed. */
export const LOOPBACK_HOST = 'localhost';
