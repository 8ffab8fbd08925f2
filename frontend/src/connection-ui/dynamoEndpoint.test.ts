import { describe, expect, it } from 'vitest';
import { AWS_SERVICE_DOMAIN, endpointHostShown, endpointHostStored, endpointPortShown } from './dynamoEndpoint';

describe('the DynamoDB endpoint fields', () => {
  // A host under the AWS domain is reached over plain HTTP on port 8000: it must not look like "the real service".
  it.each<[string, string]>([
    ['localhost', 'localhost'],
    [AWS_SERVICE_DOMAIN, ''],
    ['', ''],
    ['dynamodb.eu-west-1.amazonaws.com', 'dynamodb.eu-west-1.amazonaws.com'],
    ['https://dynamodb.eu-west-1.amazonaws.com', 'https://dynamodb.eu-west-1.amazonaws.com'],
    ['  ', '  '],
  ])('the host %j shows as %j', (host, shown) => {
    expect(endpointHostShown(host)).toBe(shown);
  });

  it.each<[string, string]>([['', AWS_SERVICE_DOMAIN], ['ddb.local', 'ddb.local'], [' ', ' ']])(
    'the typed host %j is stored as %j', (text, host) => {
      expect(endpointHostStored(text)).toBe(host);
    });

  it.each<[number, number]>([[0, 8000], [8001, 8001]])('the port %d shows as %d', (port, shown) => {
    expect(endpointPortShown(port)).toBe(shown);
  });
});
