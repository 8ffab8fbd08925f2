# Signs the DynamoDB requests of sigv4_test.cpp with botocore (Debian python3-botocore)
# at a fixed time; the last case is AWS's own get-vanilla, a check of this script.
import json
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
TS = '20150830T123600Z'
def sign(url, region, akid, secret, token, service, method, headers, body):
    req = AWSRequest(method=method, url=url, data=body.encode('utf-8'), headers=dict(headers))
    auth = SigV4Auth(Credentials(akid, secret, token), service, region)
    req.context['timestamp'] = TS
    auth._modify_request_before_signing(req)
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    return auth.signature(sts, req), auth.signed_headers(auth.headers_to_sign(req))
dj = {'Content-Type': 'application/x-amz-json-1.0'}
cases = [
 ('https://dynamodb.us-east-1.amazonaws.com/', 'us-east-1', 'AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', None, 'dynamodb', 'POST', dict(dj, **{'X-Amz-Target':'DynamoDB_20120810.ListTables'}), '{"Limit":1}'),
 ('http://127.0.0.1:8000/', '', 'local', 'secret key with blanks', 'FQoGZXIvYXdzEJr//token+/=', 'dynamodb', 'POST', dict(dj, **{'X-Amz-Target':'DynamoDB_20120810.Scan'}), '{"TableName":"T\u00e9","Limit":100}'),
 ('https://dynamodb.eu-west-3.amazonaws.com/', 'eu-west-3', 'AKIAIOSFODNN7EXAMPLE', 'p@ss:w/rd+\u00fc', None, 'dynamodb', 'POST', dict(dj, **{'X-Amz-Target':'DynamoDB_20120810.PutItem'}), '{"TableName":"t","Item":{"pk":{"S":"x"}}}'),
 ('https://example.amazonaws.com/', 'us-east-1', 'AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', None, 'service', 'GET', {}, ''),
]
for c in cases: print(sign(*c))
