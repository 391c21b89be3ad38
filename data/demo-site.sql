-- Demo site of communityd: a few rooms, an owner, a site administrator and members.
-- The server creates the tables itself; this file only fills them and may be loaded again
-- (every row is INSERT OR IGNORE). Texts are UTF-8 here; the server converts them to GBK
-- on the wire. Passwords are given as the MD5 hex digest the client sends; at load the
-- server replaces each digest by a salted hash and clears the digest column.
--
-- Demo accounts (user ID / password / who):
--   10000 / owner123  阿福   owner of every demo room (room role 房主)
--   10001 / admin123  小雪   site administrator (level 站长, kind 1)
--   10002 / vip123    小龙   VIP member (level VIP会员, kind 20), administrator of room 1001
--   10003 / pass123   小明   registered member
--   10004 / pass123   小红   registered member
--   10005 / pass123   小刚   registered member, deputy owner of room 1002
-- Tourists sign in with user ID 0 and an empty password and get a fresh tourist number.
--
-- Demo rooms (ID, name, what it shows):
--   1001 欢乐大厅   normal room, everybody may chat
--   1002 会员俱乐部 members' room (type 1): no tourists, no plain registered members
--   1003 密语小屋   room password "8888"
--   1004 限聊茶座   chat bits 0b1101: registered members may not whisper; 5-second interval
--   1005 游客乐园   tourist-friendly: everybody chats, no interval, 200 places
--   1006 管理员会议室 administrators' room (type 2)
--
-- Rights are written as words: settings notice queue mictime exchange video flag292,
-- mics=N (bit k: microphone kind k may be taken), value357=N, and the kind sets
-- admins tempadmins blacklist blockip kick set162 invite set226 mute hidden lookip,
-- each "=*" (all kinds), "=1,2,15-16" (those kinds) or "=" (empty set, which also holds
-- the right). A set not named is {0}: the right is not held.

INSERT OR IGNORE INTO settings (key, value) VALUES
  ('site_name', '快乐音乐社区'),
  ('filter_text', '脏话|骂人|广告'),
  ('max_rooms', '5'),
  ('tourist_coins', '0'),
  ('castle_lord_rights', 'kick=15,16 mute=15,16 mics=126'),
  ('castle_lady_rights', 'mute=15,16 mics=126'),
  ('auto_queue_rooms', '1001');

INSERT OR IGNORE INTO levels (kind, code, name, colour, sort, rights) VALUES
  (1,  1,  '站长',     255,      1,  'settings notice queue mictime exchange video mics=126 admins=* tempadmins=* blacklist=* blockip=* kick=* invite=* mute=* hidden=* lookip=*'),
  (15, 15, '注册用户', 0,        50, 'mics=66'),
  (16, 16, '游客',     8421504,  60, 'mics=64'),
  (20, 20, 'VIP会员',  16711680, 20, 'exchange video mics=126');

INSERT OR IGNORE INTO roles (kind, code, name, colour, sort, rights) VALUES
  (5,  5,  '房主',       255,     2, 'settings notice queue mictime exchange video mics=126 admins=* tempadmins=* blacklist=* blockip=* kick=* invite=* mute=* hidden=* lookip=*'),
  (6,  6,  '副房主',     33023,   3, 'settings notice queue mictime mics=126 tempadmins=15,16,20 blacklist=15,16,20 kick=15,16,20 invite=* mute=15,16,20 hidden=15,16,20 lookip=15,16,20'),
  (13, 13, '管理员',     32768,   4, 'notice queue mictime mics=126 tempadmins=15,16 blacklist=15,16 kick=15,16,20 invite=* mute=15,16,20 lookip=15,16'),
  (14, 14, '临时管理员', 8421376, 5, 'queue mics=126 kick=15,16 mute=15,16');

INSERT OR IGNORE INTO accounts (id, nickname, password_md5, coins, points, level_kind, head, member_class) VALUES
  (10000, '阿福', '5be057accb25758101fa5eadbbd79503', 100000, 5000, 15, 1, 1),
  (10001, '小雪', '0192023a7bbd73250516f069df18b500', 50000,  2000, 1,  2, 1),
  (10002, '小龙', 'bada256fc800d8de50e51da5c1db2a3f', 20000,  800,  20, 3, 1),
  (10003, '小明', '32250170a0dca92d53ec9624f336ca24', 1000,   100,  15, 4, 0),
  (10004, '小红', '32250170a0dca92d53ec9624f336ca24', 1000,   100,  15, 5, 0),
  (10005, '小刚', '32250170a0dca92d53ec9624f336ca24', 1000,   100,  15, 6, 0);

INSERT OR IGNORE INTO rooms (id, name, type, owner, password, selector, notice, welcome, welcome_style,
                             chat_bits, chat_interval, max_users, mic_count, min_coins) VALUES
  (1001, '欢乐大厅',     0, 10000, '',     1, '欢迎来到欢乐大厅，文明聊天！', '大家好，我是房主阿福。', 'font:10pt 宋体;color:#0000ff', 15, 0, 100, 3, 0),
  (1002, '会员俱乐部',   1, 10000, '',     2, '会员专属房间。',               '欢迎会员朋友！',         'font:10pt 宋体;color:#800080', 15, 0, 50,  3, 0),
  (1003, '密语小屋',     0, 10000, '8888', 3, '凭密码进入。',                 '悄悄话请小声。',         'font:10pt 宋体;color:#008000', 15, 0, 20,  1, 0),
  (1004, '限聊茶座',     0, 10000, '',     1, '注册用户不能私聊，公聊间隔5秒。', '请慢慢聊。',           'font:10pt 宋体;color:#804000', 13, 5, 100, 3, 0),
  (1005, '游客乐园',     0, 10000, '',     2, '游客也可以畅所欲言。',         '欢迎游客朋友！',         'font:10pt 宋体;color:#ff6600', 15, 0, 200, 3, 0),
  (1006, '管理员会议室', 2, 10000, '',     3, '只有管理员能进入。',           '开会了。',               'font:10pt 宋体;color:#000000', 15, 0, 20,  1, 0);

INSERT OR IGNORE INTO room_staff (room_id, user_id, role_kind) VALUES
  (1001, 10002, 13),
  (1002, 10005, 6),
  (1006, 10002, 13);

-- Friend lists (a private microphone for friends admits only these).
INSERT OR IGNORE INTO friends (user_id, friend_id) VALUES
  (10000, 10002),
  (10002, 10000);

-- The hall page's categories (name, place among the categories); a room without one is
-- listed under its room type.
INSERT OR IGNORE INTO room_categories (room_id, category, sort) VALUES
  (1001, '聊天交友', 1),
  (1004, '聊天交友', 1),
  (1005, '聊天交友', 1),
  (1002, '会员专区', 2),
  (1003, '会员专区', 2),
  (1006, '站务管理', 3);
