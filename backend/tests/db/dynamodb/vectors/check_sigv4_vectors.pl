# The same requests signed by a second signer (Debian libaws-signature4-perl); it
# knows only amazonaws.com hosts and no empty region, so it checks the AWS-hosted cases.
use strict; use utf8; use AWS::Signature4; use HTTP::Request; use Encode;
sub sign { my ($url,$region,$ak,$sk,$target,$body)=@_;
  my $r = HTTP::Request->new(POST => $url);
  $r->header('Content-Type' => 'application/x-amz-json-1.0');
  $r->header('X-Amz-Target' => $target);
  $r->header('X-Amz-Date' => '20150830T123600Z');
  $r->content(encode('UTF-8',$body));
  AWS::Signature4->new(-access_key=>$ak, -secret_key=>encode('UTF-8',$sk))->sign($r,$region);
  print $r->header('Authorization'), "\n"; }
sign('https://dynamodb.us-east-1.amazonaws.com/','us-east-1','AKIDEXAMPLE','wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY','DynamoDB_20120810.ListTables','{"Limit":1}');
sign('https://dynamodb.eu-west-3.amazonaws.com/','eu-west-3','AKIAIOSFODNN7EXAMPLE',"p\@ss:w/rd+\x{fc}",'DynamoDB_20120810.PutItem','{"TableName":"t","Item":{"pk":{"S":"x"}}}');
