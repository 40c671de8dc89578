// corvane-shazamkit: matches one audio file with ShazamKit and prints one JSON object.
// Exit 0 after the JSON was written (whatever "matched" says), 1 after any failure with
// one line on standard error. Nothing else is ever written to standard output.
#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>
#import <ShazamKit/ShazamKit.h>

#include <cstdio>

static NSString* const kErrorDomain = @"CorvaneLive";
static const NSTimeInterval kMatchTimeoutSeconds = 18.0;

// The answer that becomes the JSON output. Keys: matched, artist, title, artwork, message;
// an absent optional is left out, never written as null.
@interface MatchOutput : NSObject
@property(nonatomic) BOOL matched;
@property(nonatomic, copy, nullable) NSString* artist;
@property(nonatomic, copy, nullable) NSString* title;
@property(nonatomic, copy, nullable) NSString* artwork;
@property(nonatomic, copy, nullable) NSString* message;
- (NSDictionary*)dictionary;
@end

@implementation MatchOutput
- (NSDictionary*)dictionary {
  NSMutableDictionary* out = [NSMutableDictionary dictionary];
  out[@"matched"] = @(self.matched);
  if (self.artist) out[@"artist"] = self.artist;
  if (self.title) out[@"title"] = self.title;
  if (self.artwork) out[@"artwork"] = self.artwork;
  if (self.message) out[@"message"] = self.message;
  return out;
}
@end

@interface MatchDelegate : NSObject <SHSessionDelegate>
@property(nonatomic, strong) dispatch_semaphore_t semaphore;
@property(nonatomic, strong) MatchOutput* output;
- (BOOL)wait:(NSTimeInterval)seconds;
@end

@implementation MatchDelegate
- (void)session:(SHSession*)session didFindMatch:(SHMatch*)match {
  MatchOutput* output = [MatchOutput new];
  NSArray<SHMatchedMediaItem*>* items = match.mediaItems;
  if (items.count == 0) {
    output.matched = NO;
    output.message = @"No media item returned";
  } else {
    SHMatchedMediaItem* item = items.firstObject;
    output.matched = YES;
    output.artist = item.artist;
    output.title = item.title;
    output.artwork = item.artworkURL.absoluteString;
  }
  self.output = output;  // stored before the signal: the main thread reads it only after
  dispatch_semaphore_signal(self.semaphore);
}

- (void)session:(SHSession*)session didNotFindMatchForSignature:(SHSignature*)signature error:(nullable NSError*)error {
  MatchOutput* output = [MatchOutput new];
  output.matched = NO;
  if (error) output.message = error.localizedDescription;
  self.output = output;
  dispatch_semaphore_signal(self.semaphore);
}

- (instancetype)init {
  if ((self = [super init])) {
    _semaphore = dispatch_semaphore_create(0);
    _output = [MatchOutput new];
  }
  return self;
}

- (BOOL)wait:(NSTimeInterval)seconds {
  dispatch_time_t deadline = dispatch_time(DISPATCH_TIME_NOW, (int64_t)(seconds * NSEC_PER_SEC));
  return dispatch_semaphore_wait(self.semaphore, deadline) == 0;
}
@end

static NSError* HelperError(NSInteger code, NSString* message) {
  return [NSError errorWithDomain:kErrorDomain code:code userInfo:@{NSLocalizedDescriptionKey : message}];
}

static BOOL WriteJSON(MatchOutput* output, NSError** error) {
  NSData* data = [NSJSONSerialization dataWithJSONObject:[output dictionary] options:0 error:error];
  if (!data) return NO;
  fwrite(data.bytes, 1, data.length, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  return YES;
}

static BOOL Run(int argc, const char* argv[], NSError** error) {
  if (argc != 2) {
    *error = HelperError(2, @"Usage: corvane-shazamkit audio.wav");
    return NO;
  }
  NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:argv[1]]];
  AVAudioFile* file = [[AVAudioFile alloc] initForReading:url error:error];
  if (!file) return NO;

  AVAudioFrameCount frames = (AVAudioFrameCount)file.length;
  AVAudioPCMBuffer* buffer = [[AVAudioPCMBuffer alloc] initWithPCMFormat:file.processingFormat frameCapacity:frames];
  if (!buffer) {
    *error = HelperError(3, @"Could not allocate an audio buffer");
    return NO;
  }
  if (![file readIntoBuffer:buffer error:error]) return NO;

  SHSignatureGenerator* generator = [SHSignatureGenerator new];
  if (![generator appendBuffer:buffer atTime:nil error:error]) return NO;
  SHSignature* signature = generator.signature;

  MatchDelegate* delegate = [MatchDelegate new];
  SHSession* session = [SHSession new];
  session.delegate = delegate;
  [session matchSignature:signature];

  if (![delegate wait:kMatchTimeoutSeconds]) {
    *error = HelperError(4, @"ShazamKit recognition timed out");
    return NO;
  }
  return WriteJSON(delegate.output, error);
}

int main(int argc, const char* argv[]) {
  @autoreleasepool {
    NSError* error = nil;
    if (Run(argc, argv, &error)) return 0;
    NSString* line = [(error.localizedDescription ?: @"Unknown error") stringByAppendingString:@"\n"];
    NSData* data = [line dataUsingEncoding:NSUTF8StringEncoding];
    fwrite(data.bytes, 1, data.length, stderr);
    return 1;
  }
}
