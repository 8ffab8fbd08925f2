#!/usr/bin/env python3
"""Helper of dynamodb_bench.sh: loads the table, and reads pages the boto3 way."""
import sys
import time

import boto3


def client(port, key_id):
    return boto3.client('dynamodb', endpoint_url=f'http://127.0.0.1:{port}', region_name='us-east-1',
                        aws_access_key_id=key_id, aws_secret_access_key='bench')


def load(port, key_id, table, count):
    c = client(port, key_id)
    c.create_table(TableName=table, BillingMode='PAY_PER_REQUEST',
                   AttributeDefinitions=[{'AttributeName': 'pk', 'AttributeType': 'S'}],
                   KeySchema=[{'AttributeName': 'pk', 'KeyType': 'HASH'}])
    batch = []
    for i in range(count):
        item = {'pk': {'S': f'item-{i:07d}'}, 'n': {'N': str(i)}, 'price': {'N': f'{i % 1000}.25'},
                'name': {'S': f'name {i}'}, 'active': {'BOOL': i % 2 == 0}, 'tags': {'SS': ['a', f't{i % 7}']},
                'meta': {'M': {'k': {'S': 'v'}, 'x': {'N': str(i % 13)}}}, 'note': {'S': 'lorem ipsum dolor sit'}}
        batch.append({'PutRequest': {'Item': item}})
        if len(batch) == 25 or i == count - 1:
            request = {table: batch}
            while request:
                request = c.batch_write_item(RequestItems=request).get('UnprocessedItems') or None
            batch = []


def page(port, key_id, table, offset, limit):
    """A paginated scan from the start, each request asking for the items still
    wanted (as get_rows does), until the page's items are in hand."""
    c = client(port, key_id)
    wanted = offset + limit
    items = []
    request = {'TableName': table}
    while len(items) < wanted:
        answer = c.scan(Limit=wanted - len(items), **request)
        items.extend(answer['Items'])
        if 'LastEvaluatedKey' not in answer:
            break
        request['ExclusiveStartKey'] = answer['LastEvaluatedKey']
    return items[offset:wanted]


if __name__ == '__main__':
    command, port, key_id, table = sys.argv[1:5]
    if command == 'load':
        load(port, key_id, table, int(sys.argv[5]))
    else:
        c = client(port, key_id)
        c.list_tables(Limit=1)  # the client is made and connected outside the timing, as ours is
        offset, runs = int(sys.argv[5]), int(sys.argv[6])
        for _ in range(runs):
            start = time.monotonic()
            rows = page(port, key_id, table, offset, 100)
            print(f'{time.monotonic() - start:.4f} {len(rows)}')
