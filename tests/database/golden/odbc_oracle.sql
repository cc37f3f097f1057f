set names 'utf8'
-- UseDatabase, twice
-- existence, with a quote in the names
select table_name from user_tables where table_name = 'MAIN_TABLE'
select index_name from user_indexes where index_name = 'I''0X'
! SQLConnection::DatabaseExists() is not implemented for Oracle
-- drops
drop index i0x
select index_name from user_indexes where index_name = 'I0X'
drop table t1
select table_name from user_tables where table_name = 'T2'
-- list and count
SELECT table_name FROM all_tables  where (owner = 'QUORLIN')
select count(*) from main_table
-- builder: temporary table with columns and a select
create table tmp_1 (a SMALLINT, b SMALLINT, c INTEGER, d INTEGER, e INTEGER, f TIMESTAMP, g varchar(255), h timestamp)
insert into tmp_1 select x.a, count(*) from main_table x left join pageitemnum p on p.itemnum = x.page inner join hostitemnum h on h.itemnum = x.host where x.a > 1 and x.b < 2 group by x.a order by x.a desc
-- builder: create without columns; a left join on an empty from list
create table plain
insert into target select * from source s on s.k = 1
-- builder: an index on a temporary table
create table tmp_2 (k INTEGER)
select index_name from user_indexes where index_name = 'MD5543D24E5127C0E42A83EA5352A'
create index md5543d24e5127c0e42a83ea5352a on tmp_2 (k, k2)
-- builder: an index on another table
select index_name from user_indexes where index_name = 'MT_PAGE'
create index mt_page on main_table (page)
-- builder: auto-increment
! Internal: Not supporting autoincrement for Oracle
-- commit, and the end of the connection with a temporary table
COMMIT
-- integer types: INTEGER INTEGER INTEGER
COMMIT
select table_name from user_tables where table_name = 'TMP_1'
