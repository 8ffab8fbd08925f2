// The DynamoDB form's custom endpoint: what the fields show and what they store.

/** The public DNS suffix of AWS endpoints; as `host` it asks for the region's own endpoint. */
export const AWS_SERVICE_DOMAIN = 'amazonaws.com';
export const DYNAMODB_LOCAL_PORT = 8000;

/**
 * The host field shows what is stored, so a host the back end would reach over
 * plain HTTP never looks like the real service; only the marker shows empty.
 */
export const endpointHostShown = (host: string): string => (host === AWS_SERVICE_DOMAIN ? '' : host);

export const endpointHostStored = (text: string): string => (text === '' ? AWS_SERVICE_DOMAIN : text);

export const endpointPortShown = (port: number): number => (port === 0 ? DYNAMODB_LOCAL_PORT : port);
